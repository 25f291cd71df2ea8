// VELLORIX_EXPORT marks what libvellorix exports; everything else in the
// library is hidden. VELLORIX_STATIC is defined when linking the static
// library (the CMake target Vellorix::vellorix_static and `pkg-config
// --static` set it), where nothing needs marking.
#ifndef VELLORIX_EXPORT_H
#define VELLORIX_EXPORT_H

#if defined(VELLORIX_STATIC)
#define VELLORIX_EXPORT
#elif defined(_WIN32)
#ifdef VELLORIX_BUILDING
#define VELLORIX_EXPORT __declspec(dllexport)
#else
#define VELLORIX_EXPORT __declspec(dllimport)
#endif
#else
#define VELLORIX_EXPORT __attribute__((visibility("default")))
#endif

#endif
