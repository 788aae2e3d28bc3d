/*
 * Turns glove rotations into lines and circles in pixel coordinates. Glove_View builds palm, wrist
 * and fingers as points in the hand's own axes, turns them, and lets VIEW project and append them.
 * It leaves the glove unchanged, whereas Trail_View stores its filter and trail in the glove, so
 * it needs the same GLOVE_DATA from call to call and each call counts as one time step.
 */
#include "hand_view.h"

#include <cmath>

namespace {

struct VIEW {
  float cx, cy;
  std::vector<DRAW_ITEM>* out;
  float px(const S_VECT& p) const { return cx + isoX(p) * cx; }
  // Subtracted because pixel rows grow downwards; cy is both the centre and the scale, so with cy
  // = 200 an isoY of 0.5 lands on row 100.
  float py(const S_VECT& p) const { return cy - isoY(p) * cy; }
  void line(Pen pen, const S_VECT& a, const S_VECT& b) const {
    DRAW_ITEM it;
    it.pen = pen;
    it.x1 = px(a);
    it.y1 = py(a);
    it.x2 = px(b);
    it.y2 = py(b);
    out->push_back(it);
  }
  void poly(Pen pen, const S_VECT* pts, int n, float size) const {
    // The first point gets no circle; closed outlines repeat it at the end, so each corner still
    // gets one.
    for (int i = 0; i + 1 < n; ++i) {
      line(pen, pts[i], pts[i + 1]);
      DRAW_ITEM c;
      c.circle = true;
      c.pen = pen;
      c.x1 = px(pts[i + 1]);
      c.y1 = py(pts[i + 1]);
      c.d = size;
      out->push_back(c);
    }
  }
};

// A finger's four points: the base, then three segments turned by half,
// all and 1.2 times the finger's rotation.
void finger_points(const S_VECT& base, const S_VECT seg[3], const S_QUAT& q, S_VECT out[4]) {
  S_QUAT qs[3] = {q * 0.5, q, q * 1.2};
  Norm_Quat_Sign(&qs[0]);
  Norm_Quat_Sign(&qs[2]);
  out[0] = base;
  for (int j = 0; j < 3; ++j) {
    S_VECT s = seg[j];
    Rotate_Vector(&s, &qs[j]);
    // Each segment starts where the last one ended, but is turned from its straight pose by its
    // own share of the rotation.
    out[j + 1] = out[j] + s;
  }
}

}  // namespace

float isoX(float x, float y, float) { return (x - y) * 0.866025f * 0.04f; }
float isoY(float x, float y, float z) { return ((x + y) * 0.5f + z * 0.866025f) * 0.04f; }
float isoX(const S_VECT& p) {
  return isoX(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
}
float isoY(const S_VECT& p) {
  return isoY(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
}

std::vector<DRAW_ITEM> Glove_View(const GLOVE_DATA& g, int client_active, int width, int height) {
  std::vector<DRAW_ITEM> out;
  if (client_active == 0 || g.calibrated < 2) return out;
  S_QUAT v;
  v.set(0.5, 0, 0, 1);
  Norm_Quat_Sign(&v);
  S_QUAT palm = g.palm_rot, wrist = g.wrist_rot, p, w;
  Mult_Quat_Norm(&v, &palm, &p);
  Mult_Quat_Norm(&v, &wrist, &w);

  S_VECT palm_pts[7] = {{-2.5, -0.5, 0}, {2.5, -0.5, 0},    {4, -10, 0}, {4.0 / 3, -10.5, 0},
                        {-4.0 / 3, -10.5, 0}, {-4, -10, 0}, {-2.5, -0.5, 0}};
  S_VECT wrist_pts[5] = {{-2, 0.5, 0}, {2, 0.5, 0}, {2.5, 8.5, 0}, {-2.5, 8.5, 0}, {-2, 0.5, 0}};
  const double h = g.hand;
  const double b = g.bend;
  const S_VECT bases[5] = {{4, -10, 0}, {4.0 / 3, -10.5, 0}, {-4.0 / 3, -10.5, 0}, {-4, -10, 0}, {3 * h, -1.5, 0}};
  const S_VECT segs[5][3] = {{{-0.2, -4, 0}, {0, -2.5, 0}, {0, -2, 0}},
                             {{-0.1, -5, 0}, {0, -3, 0}, {0, -2, 0}},
                             {{0.1, -5, 0}, {0, -3, 0}, {0, -2, 0}},
                             {{0.2, -4, 0}, {0, -2.5, 0}, {0, -2, 0}},
                             {{2 * h, -5, 0}, {0, -4, 0}, {0, -3 * std::cos(b), -3 * std::sin(b)}}};
  S_VECT fingers[5][4];
  for (int k = 0; k < 5; ++k) {
    S_QUAT q;
    if (k < 4) {
      // The bases run from x = 4 to x = -4, so a right hand takes rotations 1 to 4 and a left hand
      // 4 to 1.
      q = g.hand > 0 ? g.finger_rot[1 + k] : g.finger_rot[4 - k];
    } else {
      q = g.finger_rot[0];
      q.change_order(g.hand < 0 ? "WZXY" : "WZxy");
    }
    finger_points(bases[k], segs[k], q, fingers[k]);
    // Same rotation as the palm outline, whose corners are the bases of the four fingers, so they
    // stay attached to it.
    Rotate_Vectors(fingers[k], 4, &p);
  }
  Rotate_Vectors(palm_pts, 7, &p);
  Rotate_Vectors(wrist_pts, 5, &w);

  VIEW view{width / 2.0f, height / 2.0f, &out};
  view.poly(Pen::kBlue, palm_pts, 7, 12);
  view.poly(Pen::kGreen, wrist_pts, 5, 8);
  for (int k = 0; k < 5; ++k) {
    // Red marks a sensor whose last frame count is 0. The index is the rotation's plus 2: at k = 0
    // sensor 3 for a right hand, 6 for a left one. The thumb has two sensors, 2 and 7.
    bool red;
    if (k < 4)
      red = g.hand < 0 ? g.imu_frames_last[6 - k] == 0 : g.hand > 0 ? g.imu_frames_last[3 + k] == 0 : false;
    else
      red = g.imu_frames_last[2] == 0 || g.imu_frames_last[7] == 0;
    view.poly(red ? Pen::kRed : Pen::kAqua, fingers[k], 4, 6);
  }
  return out;
}

namespace {

// A coordinate cut to a whole pixel; one that is not finite or far off the
// view stays at the view's edge of the number range, never past what an int
// holds.
float whole_pixel(double v) {
  if (!std::isfinite(v)) return 0;
  if (v > 1e6) v = 1e6;
  if (v < -1e6) v = -1e6;
  return static_cast<float>(static_cast<int>(v));
}

}  // namespace

std::vector<DRAW_ITEM> Trail_View(GLOVE_DATA* g, int width, int height) {
  const S_VECT seg[3] = {{0, -4, 0}, {0, -2.5, 0}, {0, -2, 0}};
  S_VECT pts[4];
  finger_points(S_VECT{0, -10, 0}, seg, g->finger_rot[1], pts);
  S_QUAT palm = g->palm_rot;
  Rotate_Vectors(pts, 4, &palm);
  const S_VECT tip = pts[3];
  // Moves the slow average a fiftieth of the way to the tip: a distance of 5 shifts it by 0.1. The
  // trail holds the tip minus this average, so a still hand settles at the centre.
  g->tip_filtered = g->tip_filtered + (tip - g->tip_filtered) / 50;
  // Runs from the old end so each entry is copied before it is overwritten.
  for (int i = kTrailLength - 1; i > 0; --i) g->tip_trail[i] = g->tip_trail[i - 1];
  g->tip_trail[0] = tip - g->tip_filtered;

  std::vector<DRAW_ITEM> out;
  const int cx = width / 2, cy = height / 2;
  for (int i = 1; i < kTrailLength; ++i) {
    DRAW_ITEM it;
    it.pen = Pen::kBlue;
    it.x1 = whole_pixel(cx - g->tip_trail[i - 1].x * 20);
    it.y1 = whole_pixel(g->tip_trail[i - 1].y * 30 + cy);
    it.x2 = whole_pixel(cx - g->tip_trail[i].x * 20);
    it.y2 = whole_pixel(g->tip_trail[i].y * 30 + cy);
    out.push_back(it);
  }
  return out;
}
