// std::ios_base_library_init() for a libstdc++ older than GCC 13's (see CMakeLists.txt),
// under its linker name so that nothing is declared inside namespace std.
extern "C" void _ZSt21ios_base_library_initv() {}
