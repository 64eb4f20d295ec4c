/* What the shared library exports: the declarations of a public header sit
   between QV_API_BEGIN and QV_API_END; everything else the library defines
   stays inside it, so that callers cannot come to depend on it. */
#ifndef QUORVEL_QV_EXPORT_H
#define QUORVEL_QV_EXPORT_H

#if defined(__GNUC__)
#define QV_API_BEGIN _Pragma("GCC visibility push(default)")
#define QV_API_END _Pragma("GCC visibility pop")
#else
#define QV_API_BEGIN
#define QV_API_END
#endif

#endif
