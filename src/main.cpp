#include <cstdio>

int main() {
    std::fputs("Running in demo mode - collecting system statistics...\n\n", stdout);
    return 0;
}
