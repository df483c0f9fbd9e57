// TAV847: the data-collection server.
#include "app/Program.h"

int main(int argc, char** argv) {
    return tav::runServerProgram(argc, argv);
}
