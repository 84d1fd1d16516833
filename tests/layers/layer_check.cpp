// Linked with every object of one layer library and nothing above it: a
// layer that calls into a higher one leaves an undefined symbol here.
int main() { return 0; }
