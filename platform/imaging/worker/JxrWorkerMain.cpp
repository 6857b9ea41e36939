// The decoding worker: jxrlib decodes one HD Photo's pixels here, apart from the process that asked.
#include "../JxrDecoder.h"

int main(int argc, char** argv) { return platform::imaging::RunJxrWorker(argc, argv); }
