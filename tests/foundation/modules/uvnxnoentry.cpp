// A library of the product without an EntryAdmin, for the tests of missing
// entry points.
extern "C" __attribute__((visibility("default"))) int SomethingElse()
{
    return 7;
}
