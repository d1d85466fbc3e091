#include "app/run.h"

int main(int argc, char** argv) { return velmor::app::run(argc, argv); }
