// The programs tressel and tressel-sysconv: one main, two iconv flavours.
#include "app/nuv_kav_cli_main.h"

int main(int argc, char** argv) { return nuv::MainProgram(argc, argv); }
