#include <iostream>
#include <string>
#include <vector>

#include "cli/qmDkimCheckCli.h"

int main(int argc, char* argv[]) {
  return qm::RunDkimCheck(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
