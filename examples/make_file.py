"""A small revision-2 OIFITS file made from numpy arrays, then checked."""
import sys

import numpy as np
import oidata

f = oidata.new(revision=2, header={"ORIGIN": "my pipeline", "OBSERVER": "A. Observer",
                                   "INSMODE": "H-band, 6 channels"})
f.add_target(target=["HD 1234"], raep0=[150.25], decep0=[-32.5], veltyp="LSR")
f.add_array(arrname="DEMO", sta_name=["A0", "B1", "C2"], sta_index=[1, 2, 3],
            staxyz=[[0, 0, 0], [30, 10, 0], [10, 40, 0]], diameter=1.8,
            arrayx=1946404.3, arrayy=-5467644.3, arrayz=-2642728.2)
wave = np.linspace(1.5e-6, 1.8e-6, 6)
f.add_wavelength(insname="DEMO-H", eff_wave=wave, eff_band=np.full(6, 5e-8))
u, v = np.array([30.0, -20.0, 10.0]), np.array([10.0, 30.0, 40.0])
f.add_vis2(arrname="DEMO", insname="DEMO-H", mjd=np.full(3, 60000.1), int_time=np.full(3, 10.0),
           vis2data=np.full((3, 6), 0.8), vis2err=np.full((3, 6), 0.02), ucoord=u, vcoord=v,
           sta_index=[[1, 2], [2, 3], [1, 3]])
f.add_t3(arrname="DEMO", insname="DEMO-H", mjd=[60000.1], int_time=[10.0],
         t3amp=np.full((1, 6), 0.5), t3amperr=np.full((1, 6), 0.05),
         t3phi=np.zeros((1, 6)), t3phierr=np.ones((1, 6)),
         u1coord=[30.0], v1coord=[10.0], u2coord=[-20.0], v2coord=[30.0], sta_index=[[1, 2, 3]])
f.complete_primary()        # DATE-OBS, OBJECT, TELESCOP, INSTRUME from the tables
findings = f.check()
for x in findings:
    print(x.severity, x.message)
f.write(sys.argv[1] if len(sys.argv) > 1 else "made.fits")
sys.exit(1 if findings else 0)
