import document from "../../../catalogue/models.json";
import { Catalogue } from "./rules";
import type { CatalogueDocument } from "./types";

export const catalogue = new Catalogue(document as unknown as CatalogueDocument);
export * from "./rules";
export type * from "./types";
