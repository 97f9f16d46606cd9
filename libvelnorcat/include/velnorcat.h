/* libvelnorcat: the sky catalogue of VELNOR Y2 and the conversions between J2000 and "of date".
 *
 * Contents: every Hipparcos star (118,216, with names), the NGC, IC and Messier objects, the Sun,
 * the Moon and the planets at any time, the J2000 <-> of-date conversions, and the sky the
 * simulated cameras draw (catalogue stars and deterministic faint fill stars in a cone).
 *
 * Units and epochs. Right ascension in hours, declination in degrees, magnitudes visual. "J2000"
 * is the ICRS position at epoch J2000.0. "Of date" is the apparent place at the given instant:
 * IAU 2006/2000A precession-nutation, annual aberration and light deflection, the right ascension
 * counted from the true equinox of date (ERFA eraAtci13, RA = eraAnp(ri - eo)), TT from UTC with
 * ERFA's leap seconds, UT1 taken equal to UTC. Times are seconds since 1970 UTC; the forms
 * without a time argument use the current time. Stars and deep-sky objects get their of-date
 * places once, at the library's first use (they change by less than 0.5" a day, 10" to 15" a month:
 * a long-running caller converts again, velnorcat_j2k_to_jnow_many_at).
 *
 * Threads. Every function may be called from any thread at any time.
 *
 * Lifetime of returned pointers. The star and deep-sky tables, and every text they point to, are
 * built once and never move or change: their pointers stay valid for the life of the process.
 * The solar-system table lives in a buffer of the calling thread: it stays valid and unchanged
 * until the same thread asks for it again (another thread's call never touches it).
 *
 * Failures. No function returns NULL: an internal failure gives an empty table (its first record
 * is the end record) and a message through the log hook, if one is set. Non-finite right
 * ascensions or declinations, or a declination beyond +-90, give NaN results; right ascension is
 * taken modulo 24. Nothing is read from files at run time: the data is part of the library. */
#ifndef VELNORCAT_H
#define VELNORCAT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VELNORCAT_EXPORT __attribute__((visibility("default")))
#else
#define VELNORCAT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One star, 72 bytes. The table ends with a record whose hip is 0. */
typedef struct velnorcat_star
{
    int32_t hip;        /*  0: Hipparcos number */
    int32_t reserved0;  /*  4: zero */
    double ra;          /*  8: J2000 right ascension, hours */
    double dec;         /* 16: J2000 declination, degrees */
    double pm_ra;       /* 24: reserved, zero (the source has no proper motions) */
    double pm_dec;      /* 32: reserved, zero */
    float mag;          /* 40: visual magnitude */
    float b_v;          /* 44: B-V colour index; NaN where the catalogue has none */
    const char *name;   /* 48: "α CMa, Sirius", "61 Cyg", "Citadelle"...; NULL for a star without a name */
    double ra_of_date;  /* 56: of-date right ascension, hours */
    double dec_of_date; /* 64: of-date declination, degrees */
} velnorcat_star;

/* One deep-sky object, 72 bytes. The table ends with a record whose identifier is NULL. */
typedef struct velnorcat_dso
{
    const char *identifier;  /*  0: "NGC224", "IC434", "M45" (no blanks) */
    int16_t type;            /*  8: object type code (see the README) */
    int16_t reserved[3];     /* 10: zero */
    double ra;               /* 16: J2000 right ascension, hours */
    double dec;              /* 24: J2000 declination, degrees */
    float mag;               /* 32: visual magnitude; 0 when unknown */
    float axis1;             /* 36: first axis, arc-minutes */
    float axis2;             /* 40: second axis, arc-minutes */
    int32_t reserved1;       /* 44: zero */
    const char *common_name; /* 48: "M31, Andromeda Galaxy", or ""; never NULL */
    double ra_of_date;       /* 56: of-date right ascension, hours */
    double dec_of_date;      /* 64: of-date declination, degrees */
} velnorcat_dso;

/* One body of the solar system, 56 bytes. The table ends with a record whose id is 0. */
typedef struct velnorcat_ss
{
    int8_t id;          /*  0: 1 Mercury, 2 Venus, 4 Mars, 5 Jupiter, 6 Saturn, 7 Uranus, 8 Neptune, 9 Sun, 10 Moon */
    int8_t reserved[7]; /*  1: zero */
    double ra;          /*  8: J2000 (geocentric astrometric, light time included) right ascension, hours */
    double dec;         /* 16: J2000 declination, degrees */
    float mag;          /* 24: visual magnitude from distances and phase angle (Saturn: globe, no rings) */
    float illuminated;  /* 28: illuminated fraction of the disc, 0..1 */
    const char *name;   /* 32: "Mercury" ... "Moon"; never NULL */
    double ra_of_date;  /* 40: of-date right ascension, hours */
    double dec_of_date; /* 48: of-date declination, degrees */
} velnorcat_ss;

/* The star table, in Hipparcos order. */
VELNORCAT_EXPORT const velnorcat_star *velnorcat_get_star_data(void);
/* The deep-sky table. */
VELNORCAT_EXPORT const velnorcat_dso *velnorcat_get_dso_data(void);
/* The solar-system table now, or at `unix_time`, ids ascending (see the lifetime rule above):
 * the Earth from eraEpv00, the planets from eraPlan94 (errors up to about 1.5' for Jupiter to
 * Uranus), the Moon from eraMoon98, the places of date exactly as the stars'. A time that is not a
 * finite number gives the empty table and a message through the log hook. */
VELNORCAT_EXPORT const velnorcat_ss *velnorcat_get_ss_data(void);
VELNORCAT_EXPORT const velnorcat_ss *velnorcat_get_ss_data_at(double unix_time);
/* The same table seen from a site on the Earth (topocentric): geodetic latitude and east longitude
 * in degrees (WGS84), elevation in metres. The parallax moves the Moon by up to about a degree, the
 * Sun and the planets by a few arc-seconds. `ra` and `dec` are then the site's astrometric place:
 * converted as a star's J2000 place is (velnorcat_j2k_to_jnow_pm_at at the same time), it gives the
 * place of date at the site, `ra_of_date` and `dec_of_date`. Magnitudes and phases stay those seen
 * from the Earth's centre. A site that is not a finite place (or |latitude| > 90) gives the empty
 * table and a message through the log hook. */
VELNORCAT_EXPORT const velnorcat_ss *velnorcat_get_ss_data_site_at(double unix_time, double latitude, double longitude,
                                                                   double elevation);

/* J2000 to the apparent place of date, in place. Proper motions in mas/yr, the RA component
 * already multiplied by cos(dec) (as SIMBAD gives them); the RA component is ignored where
 * |cos(dec)| < 1e-9. */
VELNORCAT_EXPORT void velnorcat_j2k_to_jnow_pm(double *ra_h, double *dec_deg, double pm_ra, double pm_dec);
VELNORCAT_EXPORT void velnorcat_j2k_to_jnow_pm_at(double *ra_h, double *dec_deg, double pm_ra, double pm_dec,
                                                  double unix_time);
/* Many J2000 places (no proper motion) to the apparent place of date at one instant, in place:
 * `count` right ascensions and declinations, each place converted exactly as the forms above do,
 * the instant's star-independent work done once. An invalid place gives NaN for that place alone. */
VELNORCAT_EXPORT void velnorcat_j2k_to_jnow_many_at(double *ra_h, double *dec_deg, size_t count, double unix_time);
/* The apparent place of date back to J2000 (no proper motion), in place. */
VELNORCAT_EXPORT void velnorcat_jnow_to_j2k(double *ra_h, double *dec_deg);
VELNORCAT_EXPORT void velnorcat_jnow_to_j2k_at(double *ra_h, double *dec_deg, double unix_time);

/* The simulated sky: calls `cb` once per star within `radius_deg` of (ra_h, dec_deg), J2000,
 * brighter than `mag_limit`: every catalogue star, and with VELNORCAT_SKY_FILL deterministic
 * faint fill stars from magnitude 9.5 to mag_limit (at most 14). The callback gets J2000 RA in
 * hours, Dec in degrees, the magnitude and an id, on the calling thread, before the call returns.
 *
 * Catalogue stars come first (their table values, their Hipparcos number as id), then fill stars.
 * Fill stars are drawn per sky cell of about half a degree from a hash of the cell's number, with
 * log10 N(<m) = 0.39 m - 3.4 stars per square degree times 0.5 + 2.5 exp(-|b| / 20 deg) at
 * galactic latitude b (three times the mean in the plane, half at the galactic poles); each is
 * the same star (position, magnitude, id) in every cone and at every limit that shows it. Fill ids
 * have the high bit set, so they are never taken for Hipparcos numbers. The same cone gives the
 * same stars, in the same order, on every call.
 *
 * A radius of 180 or more is the whole sky; a non-finite argument, |dec_deg| > 90, a radius <= 0
 * or a NULL callback gives no call. */
#define VELNORCAT_SKY_FILL 1u
typedef void (*velnorcat_star_cb)(void *user, double ra_h, double dec_deg, float mag, uint32_t id);
VELNORCAT_EXPORT void velnorcat_sky_stars(double ra_h, double dec_deg, double radius_deg, float mag_limit,
                                          unsigned flags, velnorcat_star_cb cb, void *user);

/* The library's version ("1.0.0") and the data manifest (counts, source package and version,
 * SHA-256 of each data file), as static texts. */
VELNORCAT_EXPORT const char *velnorcat_version(void);
VELNORCAT_EXPORT const char *velnorcat_manifest(void);

/* Where internal failures are told (NULL: nowhere). The hook may be called from any thread. */
typedef void (*velnorcat_log_hook)(const char *message);
VELNORCAT_EXPORT void velnorcat_set_log_hook(velnorcat_log_hook hook);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(velnorcat_star) == 72 && offsetof(velnorcat_star, hip) == 0 && offsetof(velnorcat_star, ra) == 8 &&
                      offsetof(velnorcat_star, dec) == 16 && offsetof(velnorcat_star, pm_ra) == 24 &&
                      offsetof(velnorcat_star, pm_dec) == 32 && offsetof(velnorcat_star, mag) == 40 &&
                      offsetof(velnorcat_star, b_v) == 44 && offsetof(velnorcat_star, name) == 48 &&
                      offsetof(velnorcat_star, ra_of_date) == 56 && offsetof(velnorcat_star, dec_of_date) == 64,
              "star records are read at fixed offsets");
static_assert(sizeof(velnorcat_dso) == 72 && offsetof(velnorcat_dso, identifier) == 0 &&
                      offsetof(velnorcat_dso, type) == 8 && offsetof(velnorcat_dso, ra) == 16 &&
                      offsetof(velnorcat_dso, dec) == 24 && offsetof(velnorcat_dso, mag) == 32 &&
                      offsetof(velnorcat_dso, axis1) == 36 && offsetof(velnorcat_dso, axis2) == 40 &&
                      offsetof(velnorcat_dso, common_name) == 48 && offsetof(velnorcat_dso, ra_of_date) == 56 &&
                      offsetof(velnorcat_dso, dec_of_date) == 64,
              "deep-sky records are read at fixed offsets");
static_assert(sizeof(velnorcat_ss) == 56 && offsetof(velnorcat_ss, id) == 0 && offsetof(velnorcat_ss, ra) == 8 &&
                      offsetof(velnorcat_ss, dec) == 16 && offsetof(velnorcat_ss, mag) == 24 &&
                      offsetof(velnorcat_ss, illuminated) == 28 && offsetof(velnorcat_ss, name) == 32 &&
                      offsetof(velnorcat_ss, ra_of_date) == 40 && offsetof(velnorcat_ss, dec_of_date) == 48,
              "solar-system records are read at fixed offsets");
#endif

#endif /* VELNORCAT_H */
