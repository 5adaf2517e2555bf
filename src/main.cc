/*
 * Hands control to the startup code and returns its exit code.
 */
#include "startup/run.h"

int main() { return zel::startup::run(); }
