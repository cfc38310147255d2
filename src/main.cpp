#include "app/run.h"

int main(int argc, char** argv) { return qaro::app::run(argc, argv); }
