// The program that owns a precompiled header of the test programs (tests/support/CMakeLists.txt).
int main()
{
    return 0;
}
