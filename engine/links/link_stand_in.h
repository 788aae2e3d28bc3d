#pragma once
// The loop that stands in for a link this build does not have yet: it keeps
// the client service going (state messages and the purge of silent clients
// every 300 ms) until ends(inst), read under proc_mutex, or the stop flag
// says the loop is over. Each link's own file calls it until that link is
// built.
struct INSTANCE_DATA;

void Run_Unavailable_Link(INSTANCE_DATA* inst, int mode, bool (*ends)(const INSTANCE_DATA*));
