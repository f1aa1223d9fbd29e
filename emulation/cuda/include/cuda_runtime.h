/* Code written for the real toolkit often includes this name rather than cuda_runtime_api.h. */
#ifndef KESTO_CUDA_EMU_CUDA_RUNTIME_H
#define KESTO_CUDA_EMU_CUDA_RUNTIME_H

#include "cuda_runtime_api.h"

#endif /* KESTO_CUDA_EMU_CUDA_RUNTIME_H */
