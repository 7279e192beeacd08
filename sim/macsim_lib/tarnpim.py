"""Writes the installed-product inventory (tarnpim.db) the way the maker's installers do.

The schema is created by exactly the statements the installers use for schema version 2, inside the
same named transaction, and the schema version rows are written with the same INSERT OR REPLACE
texts. Product rows are then inserted with bound values.
"""

import sqlite3

from .errors import MacsimError

PATH = "/Library/Application Support/Corvane/tovs/tarnpim.db"

SCHEMA_2 = (
    "CREATE TABLE product_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), Status INT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, "
    "ProcessorFamily) )",
    "CREATE TABLE package_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), PackageName varchar(36), PackageVersion varchar(36), constraint pk "
    "PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion) )",
    "CREATE TABLE product_installation_meta_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (SAPCode, "
    "ProductVersion, ProcessorFamily, Key) )",
    "CREATE TABLE package_installation_meta_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), PackageName  varchar(36), PackageVersion varchar(36), Key TEXT, "
    "Value TEXT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, PackageName, "
    "PackageVersion, Key) )",
    "CREATE TABLE product_reference_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), ReferencingSAPCode varchar(36), ReferencingProductVersion "
    "varchar(36), ReferencingProcessorFamily varchar(36), Type varchar, constraint pk PRIMARY KEY "
    "(SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, ReferencingProductVersion, "
    "ReferencingProcessorFamily) )",
    "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), "
    "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Type TEXT,  "
    "constraint pk PRIMARY KEY (PackageName, PackageVersion, SAPCode, ProductVersion, "
    "ProcessorFamily) )",
    "CREATE TABLE user_action_info ( SAPCode varchar(36), ProductVersion varchar(36) , "
    "ProcessorFamily varchar(36), Action TEXT, TimeOfAction TEXT, constraint pk PRIMARY KEY "
    "(SAPCode, ProductVersion, ProcessorFamily, Action, TimeOfAction) )",
    "CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )",
)

SCHEMA_VERSION_ROWS = (
    "INSERT OR REPLACE INTO pim_meta( Key, Value ) VALUES ( 'schema_version', '2' )",
    "INSERT OR REPLACE INTO pim_meta( Key, Value ) VALUES ( 'schema_compatibility_version', '1' )",
)

FAMILIES = ("32Bit", "64Bit", "Arm64Bit")


def write(path, products):
    """Creates the inventory at `path` (which must not exist) holding the scenario's products."""
    db = sqlite3.connect(path, isolation_level=None)
    try:
        db.execute('BEGIN TRANSACTION "CREATE DB"')
        for statement in SCHEMA_2 + SCHEMA_VERSION_ROWS:
            db.execute(statement)
        db.execute('END TRANSACTION "CREATE DB"')
        db.execute("BEGIN TRANSACTION")
        for product in products:
            _insert_product(db, product)
        db.execute("END TRANSACTION")
    except sqlite3.Error as error:
        raise MacsimError(f"tarnpim.db: {error}") from None
    finally:
        db.close()


def _insert_product(db, p):
    key = (p["sap_code"], p["version"], p["family"])
    db.execute(
        "INSERT INTO product_installation_info (SAPCode, ProductVersion, ProcessorFamily, Status) "
        "VALUES (?, ?, ?, ?)",
        key + (p["status"],),
    )
    for name, value in p["meta"].items():
        db.execute(
            "INSERT INTO product_installation_meta_info (SAPCode, ProductVersion, ProcessorFamily, "
            "Key, Value) VALUES (?, ?, ?, ?, ?)",
            key + (name, value),
        )
    for package in p["packages"]:
        pkey = key + (package["name"], package["version"])
        db.execute(
            "INSERT INTO package_installation_info (SAPCode, ProductVersion, ProcessorFamily, "
            "PackageName, PackageVersion) VALUES (?, ?, ?, ?, ?)",
            pkey,
        )
        for name, value in package["meta"].items():
            db.execute(
                "INSERT INTO package_installation_meta_info (SAPCode, ProductVersion, "
                "ProcessorFamily, PackageName, PackageVersion, Key, Value) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                pkey + (name, value),
            )
        if package["reference_type"]:
            db.execute(
                "INSERT INTO Package_reference_info (PackageName, PackageVersion, SAPCode, "
                "ProductVersion, ProcessorFamily, Type) VALUES (?, ?, ?, ?, ?, ?)",
                (package["name"], package["version"]) + key + (package["reference_type"],),
            )
    # A reference row says that the referencing product (this one) depends on the referenced one.
    for ref in p["references"]:
        db.execute(
            "INSERT INTO product_reference_info (SAPCode, ProductVersion, ProcessorFamily, "
            "ReferencingSAPCode, ReferencingProductVersion, ReferencingProcessorFamily, Type) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            (ref["sap_code"], ref["version"], ref["family"]) + key + (ref["type"],),
        )
