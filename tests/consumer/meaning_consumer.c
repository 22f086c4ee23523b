/* A host of its own using the SDK's meaning library as installed: it must compile against the
 * installed <tga_filter/tga_meaning.h> and link the installed library. Prints the verdict for each
 * file named, one line each. */
#include <stdio.h>

#include <tga_filter/tga_meaning.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    TgaMeaning meaning;
    char verdict[256];
    const int read = tgaMeaningReadPath(argv[i], &meaning);
    tgaMeaningVerdictText(&meaning, verdict, sizeof verdict);
    printf("%s %d %s\n", argv[i], read, verdict);
  }
  return 0;
}
