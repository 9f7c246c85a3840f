// Placeholder until the stand-in lands.
extern "C" __attribute__((visibility("default"))) int cudaSetDevice(int) { return 0; }
