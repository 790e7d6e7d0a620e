// castora: the desktop publishing client.
#include "castora/castora.h"

int main(int argc, char** argv) {
    return castoraMain(argc, argv);
}
