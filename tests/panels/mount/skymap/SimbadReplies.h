#pragma once

// Replies of SIMBAD's script service for the format the object search asks for, as the tests of
// the search read them from the parser and from a loopback server.

// The request up to the typed text: the script percent-encoded independently of Qt (Python's
// urllib.parse.quote with safe="-._~"). "M31" follows as "M31", "M 31" as "M%2031".
inline constexpr char kSimbadTargetBeforeText[] =
        "/simbad/sim-script?script=format%20object%20%22BEGIN%5CnRA%20%25COO%28d%3BA%3BICRS%3B%20J2000%29%5Cn"
        "DEC%20%25COO%28d%3BD%3BICRS%3BJ2000%29%5CnPM_RA%20%25PM%28A%29%5CnPM_DEC%20%25PM%28D%29%5CnPLX%20%25"
        "PLX%28V%29%5CnRV%20%25RV%28V%29%5CnTYPE%20%25OTYPE%283%29%5CnMAG%20%25FLUXLIST%28V%3BF%29%5CnDIM_X%2"
        "0%25DIM%28X%29%5CnDIM_Y%20%25DIM%28Y%29%5CnDIM_ANGLE%20%25DIM%28A%29%5CnID%20%25MAIN_ID%5Cn%25IDLIST"
        "%5CnEND%22%0Aquery%20id%20";

// M31: a main identifier with SIMBAD's padding, an identifier list, no proper motion ("~"), the
// service's header lines before the data.
inline constexpr char kM31Reply[] =
        "C.D.S.  -  SIMBAD4 rel 1.8  -  2026.12.15CET10:00:00\n"
        "\n"
        "M31\n"
        "---\n"
        "\n"
        "::script::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::\n"
        "\n"
        "format object \"...\"\n"
        "query id M31\n"
        "\n"
        "::data::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::\n"
        "\n"
        "BEGIN\n"
        "RA 10.684708333\n"
        "DEC 41.268750000\n"
        "PM_RA ~\n"
        "PM_DEC ~\n"
        "PLX ~\n"
        "RV -300\n"
        "TYPE GiG\n"
        "MAG 3.44\n"
        "DIM_X 199.53\n"
        "DIM_Y 70.79\n"
        "DIM_ANGLE 35\n"
        "ID M  31\n"
        "PLX ~\n"
        "M  31\n"
        "NGC   224\n"
        "UGC   454\n"
        "2MASX J00424433+4116074\n"
        "NAME Andromeda Galaxy\n"
        "END\n";

// Sirius with its proper motion and HIP number, then Vega, whose proper motion is "~".
inline constexpr char kSiriusThenVegaReply[] = "BEGIN\n"
                                               "RA 101.28715533\n"
                                               "DEC -16.71611586\n"
                                               "PM_RA -546.01\n"
                                               "PM_DEC -1223.07\n"
                                               "MAG -1.46\n"
                                               "DIM_X ~\n"
                                               "ID HIP 32349\n"
                                               "* alf CMa\n"
                                               "HIP 32349\n"
                                               "NAME Sirius\n"
                                               "NAME Dog Star\n"
                                               "END\n"
                                               "BEGIN\n"
                                               "RA 279.23473479\n"
                                               "DEC 38.78368896\n"
                                               "PM_RA ~\n"
                                               "PM_DEC ~\n"
                                               "MAG 0.03\n"
                                               "ID * alf Lyr\n"
                                               "HIP 91262\n"
                                               "NAME Vega\n"
                                               "END\n";
