/*
 * dlk.h - everything a module needs: include this one header.
 */
#ifndef DLK_H
#define DLK_H

#include "dlk_bus.h"
#include "dlk_export.h"
#include "dlk_hex.h"
#include "dlk_host.h"
#include "dlk_inet.h"
#include "dlk_kfifo.h"
#include "dlk_log.h"
#include "dlk_modules.h"
#include "dlk_s2j.h"
#include "dlk_skins.h"
#include "dlk_timer.h"
#include "dlk_version.h"

#endif /* DLK_H */
