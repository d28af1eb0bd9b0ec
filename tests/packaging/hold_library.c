/* Holds a library loaded, as a running host application holds its plug-ins, until a file
 * appears: hold_library LIBRARY RELEASE_FILE. Prints "loaded" once the library is loaded. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: hold_library LIBRARY RELEASE_FILE\n");
        return 2;
    }
    HMODULE library = LoadLibraryA(argv[1]);
    if (library == NULL) {
        printf("cannot load %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    printf("loaded\n");
    fflush(stdout);
    /* At most five minutes, should the test that started it never release it. */
    for (int i = 0; i < 3000 && GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) {
        Sleep(100);
    }
    FreeLibrary(library);
    return 0;
}
