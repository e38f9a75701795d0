// Stand-in for the outside flashing program: it records the arguments it was
// started with, one line each after a line "--", in the file named by the
// environment variable KIVRUM_LOG (nothing when unset), and ends at once.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* log = std::getenv("KIVRUM_LOG");
  if (log == nullptr || *log == '\0') return 0;
  std::ofstream out(log, std::ios::app);
  out << "--\n";
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  return out ? 0 : 1;
}
