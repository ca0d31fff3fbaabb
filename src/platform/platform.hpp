// The operating-system layer: every facility that the server would take from Windows is reached
// through this directory, with a Linux back end.
#pragma once
