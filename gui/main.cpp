// Vorta_QX5_GUI: the configuration GUI.
#include <QApplication>

#include "file_times.h"
#include "main_form.h"
#include "program_start.h"

int main(int argc, char** argv) {
  // A configuration file beyond a file size limit fails and is said.
  ignore_file_size_signal();
  QApplication app(argc, argv);
  GUI_PATHS paths;
  paths.folder = program_folder();
  paths.script_dir = "./";
  main_form form(paths);
  // Without its sockets the GUI can do nothing: it ends before showing.
  if (!form.Start()) return 0;
  form.show();
  app.exec();
  return 0;
}
