/*
 * Gives each OIFITS table type a C-callable release function, which hands the table and its
 * matching descriptor to release_table; the struct itself stays with the caller.
 */
#include "free_fits.h"
#include "tables.hh"

using namespace quorvel;

extern "C" {
void free_oi_array(oi_array *pArray) { release_table(arrayDesc, pArray); }
void free_oi_target(oi_target *pTargets) { release_table(targetDesc, pTargets); }
void free_oi_wavelength(oi_wavelength *pWave) { release_table(wavelengthDesc, pWave); }
void free_oi_vis(oi_vis *pVis) { release_table(visDesc, pVis); }
void free_oi_vis2(oi_vis2 *pVis2) { release_table(vis2Desc, pVis2); }
void free_oi_t3(oi_t3 *pT3) { release_table(t3Desc, pT3); }
}
