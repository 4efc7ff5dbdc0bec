// The Windows build's bound on automatic proxy configuration, which tests shorten so that a
// script that never ends costs them seconds. The product never calls it.
#pragma once

// Ms > 0: the deadline for the whole of one discovery from now on; otherwise the built-in one.
void SetAutoConfigDeadline(int Ms);
