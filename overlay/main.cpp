#include "overlay.h"

int main(int argc, char** argv) { return Run_Overlay(argc, argv, stdout, nullptr); }
