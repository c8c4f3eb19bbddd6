// NumPy's C API, shared by every translation unit of the module. module.cpp
// loads it once numpy itself has imported.
#pragma once

#define PY_ARRAY_UNIQUE_SYMBOL YOLO_TXT_ARRAY_API
#ifndef YOLO_TXT_IMPORTS_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
