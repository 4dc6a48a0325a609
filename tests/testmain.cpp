/*
 * Collects tests by name into one program and runs the one named by the first argument, passing on
 * the remaining arguments and returning its result as the exit status.
 */
#include "testmain.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace testmain {
namespace {

// Filled by the tests' static registrations, before main.
std::map<std::string, Main> &tests()
{
    // Built on first call, so registrations from other source files can run in any static
    // initialization order.
    static std::map<std::string, Main> all;
    return all;
}

const char *runningName = "";

}  // namespace

int add(const char *name, Main main)
{
    // emplace keeps the existing entry on a duplicate name, so the clash must stop the program
    // here.
    if (!tests().emplace(name, main).second) {
        std::fprintf(stderr, "two tests named %s in one program\n", name);
        std::abort();
    }
    return 0;
}

const char *currentName() { return runningName; }

}  // namespace testmain

int main(int argc, char **argv)
{
    const auto &all = testmain::tests();
    const auto found = argc > 1 ? all.find(argv[1]) : all.end();
    if (found == all.end()) {
        std::fprintf(stderr, "usage: %s TEST [Qt Test options]\ntests:\n", argv[0]);
        for (const auto &entry : all)
            std::fprintf(stderr, "  %s\n", entry.first.c_str());
        return 2;
    }
    // Points into the map's key, which stays put while the map lives.
    testmain::runningName = found->first.c_str();
    // The test sees the program and its own arguments, without its name.
    std::vector<char *> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    // The count leaves out the closing null: "prog t -v" passes {prog, -v, null} with 2.
    return found->second(int(args.size()) - 1, args.data());
}
