#include "app/run_app.hpp"

int main(int argc, char** argv) { mirelo::app::run_app(argc, argv); }
