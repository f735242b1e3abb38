/*
 * number.cpp - numbers read from stored text, for the database library and
 * the tool alike.
 */
#include "platform.h"

#include <stdlib.h>

extern "C" int32_t TextToInt32(const char *pszText, int nBase)
{
   long long nValue = strtoll(pszText, NULL, nBase);
   if (nValue > INT32_MAX)
      return INT32_MAX;
   if (nValue < INT32_MIN)
      return INT32_MIN;
   return (int32_t)nValue;
}
