// The main of the scenario programs that have no modes of their own.
#include "tests/e2e/lib/run_scenarios.h"

int main(int argc, char** argv) { return velmor::e2e::run_scenarios(argc, argv); }
