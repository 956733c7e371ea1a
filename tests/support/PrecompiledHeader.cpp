// The precompiled header of the test programs is made with this program,
// which does nothing.
int main()
{
    return 0;
}
