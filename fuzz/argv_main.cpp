// Fuzzing entry for the programs that take their input as arguments: reads
// the file named by the only argument, splits it at NUL bytes into words
// and calls the program's own main with them as argv[1...]. A final word
// needs no terminating NUL; an empty word between two NULs is kept.
// The program's source is compiled with main renamed to program_main.

#include <cstdio>
#include <vector>

int program_main(int argc, char **argv);

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s INPUT\n", argv[0]);
    return 2;
  }
  FILE *input = std::fopen(argv[1], "rb");
  if (!input) {
    std::perror(argv[1]);
    return 2;
  }
  // Kept for the whole run: the program may hold on to its arguments.
  static std::vector<char> text;
  int c;
  while ((c = std::getc(input)) != EOF) text.push_back(static_cast<char>(c));
  std::fclose(input);
  if (!text.empty() && text.back() != '\0') text.push_back('\0');

  static std::vector<char *> words{const_cast<char *>(PROGRAM_NAME)};
  for (size_t start = 0; start < text.size();) {
    words.push_back(&text[start]);
    while (text[start] != '\0') ++start;
    ++start;
  }
  words.push_back(nullptr);
  return program_main(static_cast<int>(words.size() - 1), words.data());
}
