#pragma once
// Figures a test measures (errors against the simulated truth, counts) go
// to the test's record (RecordProperty, in the XML report), not to its
// output.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "text.h"

// The key is made a valid XML attribute name: anything but letters, digits
// and '_' becomes '_'.
inline void Record_Figure(const std::string& key, double value) {
  std::string name = key;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  char text[32];
  format_text(text, sizeof text, "%.4g", value);
  ::testing::Test::RecordProperty(name, text);
}

// values[from] .. values[to - 1], each divided by scale, as key_<index>.
inline void Record_Figures(const std::string& key, const double* values, int from, int to, double scale = 1) {
  for (int i = from; i < to; ++i) Record_Figure(key + "_" + std::to_string(i), values[i] / scale);
}
