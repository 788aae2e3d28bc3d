#pragma once
// The two live views of the glove as display lists: what to draw, in order,
// in pixels of the view. The window paints them; tests read them.
#include <vector>

#include "gui_records.h"

enum class Pen { kBlue, kGreen, kAqua, kRed };

struct DRAW_ITEM {
  bool circle = false;  // a circle of diameter d centred on (x1, y1), else a line to (x2, y2)
  Pen pen = Pen::kBlue;
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0, d = 0;
};

float isoX(float x, float y, float z);
float isoY(float x, float y, float z);
float isoX(const S_VECT& p);
float isoY(const S_VECT& p);

// The wire hand of the glove view (width x height pixels); empty (the view
// shows its picture instead) unless the client is active and the glove is
// calibrated.
std::vector<DRAW_ITEM> Glove_View(const GLOVE_DATA& g, int client_active, int width, int height);

// The index fingertip's trail: advances the filter and the trail of g by one
// step, then gives the 19 lines.
std::vector<DRAW_ITEM> Trail_View(GLOVE_DATA* g, int width, int height);
