#include "shell/run.h"

int main(int argc, char** argv) { return rb::Run(argc, argv); }
