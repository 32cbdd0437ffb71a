// camhub: main application of the camera processor.
#include "camhub/control/startup.h"

int main(int argc, char** argv) { return camhub_main(argc, argv); }
