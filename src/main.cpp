/*
 * Entry point that hands the command line straight to run_app.
 */
#include "app/run_app.hpp"
#include "shell/sanitizer_defaults.hpp"

int main(int argc, char** argv) { mirelo::app::run_app(argc, argv); }
