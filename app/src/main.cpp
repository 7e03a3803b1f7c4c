// Process entry.
#include "startup.h"

int main() { return durvo::app_main(); }
