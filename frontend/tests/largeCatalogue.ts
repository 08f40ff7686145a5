// Generated catalogues of real size for the benchmarks: the records the list
// commands answer, for a source and a destination that share most of their
// content. The destination lacks every 20th feature of a class and has
// another depth for every 7th; every class is placed in the Moma tree under
// one element, every feature of it under its class's element.
import type { Catalogue } from './compareFixtures';

type Rec = Record<string, any>;

export interface CatalogueShape {
  classes: number;
  features: number;
  /** Feature nodes in the Moma tree (the first ones of each class); default none. */
  featureNodes?: number;
}

export function largeCatalogue(shape: CatalogueShape, destination: boolean): Catalogue {
  const perClass = Math.floor(shape.features / shape.classes);
  let extra = shape.features - perClass * shape.classes;
  const nodesPerClass = Math.ceil((shape.featureNodes ?? 0) / shape.classes);
  let nodesLeft = shape.featureNodes ?? 0;
  const classes: Rec[] = [];
  const elements: Rec[] = [];
  const links: Rec[] = [];
  let featureId = 1_000_000;
  let linkId = 1;
  for (let c = 0; c < shape.classes; c++) {
    const n = perClass + (extra-- > 0 ? 1 : 0);
    const features: Rec[] = [];
    const elementLink = linkId++;
    if (shape.featureNodes) {
      elements.push({ id: 50_000 + c, label: `Group ${String(c).padStart(4, '0')}`, ownerId: 1 });
      links.push({ id: elementLink, targetId: 50_000 + c, targetType: 'Element', parentId: 0 });
    }
    for (let f = 0; f < n; f++) {
      featureId++;
      if (destination && f % 20 === 19) continue;
      const depth = destination && f % 7 === 3 ? f + 0.5 : f;
      features.push({
        id: featureId,
        featureClassId: 10_000 + c,
        name: `F${String(f).padStart(5, '0')}`,
        color: { r: 1, g: 0, b: 0, a: 1 },
        modelFeature: '',
        objectPropertyValues: [
          { name: 'depth', value: String(depth) },
          { name: 'zone', value: `z${f % 13}` },
        ],
      });
      if (f < nodesPerClass && nodesLeft > 0) {
        nodesLeft--;
        links.push({ id: linkId++, targetId: featureId, targetType: 'Feature', parentId: elementLink });
      }
    }
    classes.push({
      id: 10_000 + c,
      name: `Class ${String(c).padStart(4, '0')}`,
      owner: 'geo',
      srsId: 1,
      featureType: 'Multipoint',
      zAxisDomain: 'Height',
      tags: ['Default'],
      features,
      objectProperties: [
        { id: 500_000 + 2 * c, name: 'depth', type: 'Double', isConstrained: false },
        { id: 500_001 + 2 * c, name: 'zone', type: 'Text', isConstrained: false },
      ],
      simplexProperties: [],
      subFeatureKinds: [],
      subFeatureObjectProperties: {},
      subFeatureSimplexProperties: {},
    });
  }
  return {
    owners: [{ id: 1, name: 'geo' }],
    srs: [{ id: 1, code: 'EPSG:25832', label: 'ETRS89 / UTM zone 32N', param: '+proj=utm +zone=32' }],
    classes,
    elements,
    links,
  };
}
