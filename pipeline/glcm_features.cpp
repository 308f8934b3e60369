/*
 * Names the GLCM texture features by index, one string for each of the kGlcmFeatureCount entries.
 */
#include "pipeline/types.h"

const char* const kGlcmFeatureNames[kGlcmFeatureCount] = {
    "asm",           "contrast",      "correlation",     "variance",
    "homogeneity",   "sum_average",   "sum_variance",    "sum_entropy",
    "entropy",       "diff_variance", "diff_entropy",    "dissimilarity",
    "autocorrelation", "max_probability", "cluster_shade", "cluster_prominence",
    "imc1",          "imc2"};
