/* A program (or, built as a library, a library) for the executable checks to look at. */
int zel_fixture_answer(void) { return 42; }

#ifndef ZEL_FIXTURE_LIBRARY
int main(void) { return zel_fixture_answer() == 42 ? 0 : 1; }
#endif
