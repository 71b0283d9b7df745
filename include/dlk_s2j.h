/*
 * dlk_s2j.h - the memory functions of JSON handling.
 *
 * The cJSON API is part of the library's interface (<cjson/cJSON.h>).
 * s2j_init sets the allocation pair that cJSON and s2jHook use; s2jHook
 * starts as (malloc, free). Call it before any JSON tree exists, from one
 * thread: a tree must be released with the functions that allocated it.
 */
#ifndef DLK_S2J_H
#define DLK_S2J_H

#include <cjson/cJSON.h>

#include "dlk_export.h"

DLK_BEGIN_DECLS

/* The allocation pair in use: allocation function first, then release. */
DLK_API extern cJSON_Hooks s2jHook;

/* hooks NULL restores (malloc, free); a NULL entry of hooks stands for the
 * C library's function of that role. hooks is read, never kept. */
DLK_API void s2j_init(cJSON_Hooks* hooks) DLK_NOEXCEPT;

DLK_END_DECLS

#endif /* DLK_S2J_H */
