// Process entry. The launcher reads no command line: a start through a
// "web-launcher:" link is a plain start.
#include "main/startup.h"

int main() {
    launcher::Run();
}
