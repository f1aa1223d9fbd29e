#pragma once

// Marks the declarations that form the public interface of libKesto_io.so. The library is
// built with hidden visibility, so everything without this mark stays private to it.
#define KESTO_IO_API __attribute__((visibility("default")))
