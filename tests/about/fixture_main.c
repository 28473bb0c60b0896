/* A program for the version record tests to stamp (or not) and read. */
int main(void) {
    return 0;
}
