// Bytes that make the resume bench's Windows installer (tests/e2e/win/Marker.cpp, which writes a
// marker when it is started) as large as a real one: VARKELO_BALLAST_BYTES of initialised data,
// so they lie in the file. Linked by bench/resume/run.sh with mingw-w64.
#ifndef VARKELO_BALLAST_BYTES
#error "VARKELO_BALLAST_BYTES is set by the bench"
#endif

// The first byte set, so the array is data and not zero-filled space.
extern "C" const unsigned char VarkeloBenchBallast[VARKELO_BALLAST_BYTES] = {1};
