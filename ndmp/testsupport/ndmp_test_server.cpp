// Placeholder until the NDMP test server lands.
