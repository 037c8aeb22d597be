// The floor of the coordinate dump: writes the lines of a file to standard
// output, one flush per line as the dump does, and reports on standard error
// how long the writing took (reading the lines in is not timed).
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dump_floor LINES_FILE > output\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const auto start = std::chrono::steady_clock::now();
  for (const std::string& line : lines) std::cout << line << std::endl;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::cerr << lines.size() << " " << elapsed.count() << "\n";
  return 0;
}
