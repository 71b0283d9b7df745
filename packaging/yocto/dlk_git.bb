SUMMARY = "dlk: the module library of the device (message bus, logging, transfers, alarms)"
DESCRIPTION = "The shared library every module of the device is built on: a message \
bus over D-Bus driven by a libuv loop, logging, HTTP(S) transfers and mail through \
libcurl, calendar alarms and utilities, with the reference host services and dlkctl."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=d7ccf4dfeedb4778335867957d3eae8f"

# Where the layer takes the sources from: the device team's own mirror of
# the repository (set DLK_GIT_URI, e.g. in local.conf or a bbappend, and pin
# SRCREV to a commit). Fetched in do_fetch; configure, compile and install
# use no network (the build downloads nothing).
DLK_GIT_URI ??= ""
SRC_URI = "${DLK_GIT_URI};branch=main"
SRCREV ??= "${AUTOREV}"
PV = "1.0.0+git${SRCPV}"
S = "${WORKDIR}/git"

python () {
    if not d.getVar("DLK_GIT_URI"):
        raise bb.parse.SkipRecipe("set DLK_GIT_URI to the git URI of the dlk sources")
}

DEPENDS = "libuv dbus curl sqlite3 util-linux cjson zlib openssl"

inherit cmake pkgconfig useradd

# The library's own defaults suit an image: tests and benchmarks off,
# warnings not errors (a new compiler's new warnings must not stop the
# image). 64-bit time_t and off_t come from the project's build on 32-bit
# targets. tests/install/recipe_build.sh runs these same settings.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DDLK_BUILD_BENCH=OFF -DDLK_WERROR=OFF"

# The modules' bus policy is in force once installed: a package of its own,
# which an image adds on purpose, with the group it needs.
PACKAGECONFIG ??= "bus-policy"
PACKAGECONFIG[bus-policy] = "-DDLK_INSTALL_BUS_POLICY=ON,-DDLK_INSTALL_BUS_POLICY=OFF"

PACKAGES =+ "${PN}-tools ${PN}-bus-policy"
FILES:${PN}-tools = "${bindir}/dlkctl"
FILES:${PN}-bus-policy = "${datadir}/dbus-1/session.d/quorvia-dlk.conf"
ALLOW_EMPTY:${PN}-bus-policy = "1"
RDEPENDS:${PN}-bus-policy = "dbus"

USERADD_PACKAGES = "${PN}-bus-policy"
GROUPADD_PARAM:${PN}-bus-policy = "--system dlk"
