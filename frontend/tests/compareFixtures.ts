// Small catalogues of two servers for the compare page tests, served by the
// fake host by the connection's host name.
import { FakeBridge, settle } from './fakeBridge';
import { createAppStore } from '../src/state/store';
import { emptyServerFields, type ServerEntry } from '../src/state/serverTypes';
import { chooseServer } from '../src/state/migration/settings';

type Rec = Record<string, any>;

export interface Catalogue {
  owners?: Rec[];
  srs?: Rec[];
  classes?: Rec[];
  colorMaps?: Rec[];
  colorScales?: Rec[];
  elements?: Rec[];
  links?: Rec[];
  queryFilters?: Rec[];
}

export const server = (id: number, host: string): ServerEntry => ({
  ...emptyServerFields(),
  id,
  serverType: 'tev',
  host,
  port: 7000 + id,
  user: 'u',
  password: 'pw',
  label: host,
});

export const SOURCE = server(1, 'src.example');
export const DESTINATION = server(2, 'dst.example');

let nextId = 1000;
export const prop = (name: string, type = 'Double', extra: Rec = {}): Rec => ({ id: nextId++, name, type, isConstrained: false, ...extra });
export const simplex = (name: string, type = 'Double', alignment = 'Vertex', extra: Rec = {}): Rec => ({
  id: nextId++,
  name,
  type,
  alignment,
  ...extra,
});
export const feature = (id: number, name: string, values: Record<string, string> = {}): Rec => ({
  id,
  featureClassId: 0,
  name,
  color: { r: 1, g: 0, b: 0, a: 1 },
  modelFeature: '',
  objectPropertyValues: Object.entries(values).map(([name, value]) => ({ name, value })),
});
export const cls = (id: number, owner: string, name: string, extra: Rec = {}): Rec => ({
  id,
  name,
  owner,
  srsId: 1,
  featureType: 'Multipoint',
  zAxisDomain: 'Height',
  tags: ['Default'],
  features: [],
  objectProperties: [],
  simplexProperties: [],
  subFeatureKinds: [],
  subFeatureObjectProperties: {},
  subFeatureSimplexProperties: {},
  ...extra,
});

export const GEO = [{ id: 1, name: 'geo' }];
export const WGS = [{ id: 1, code: 'EPSG:4326', label: 'WGS 84', param: '+proj=longlat' }];

export function serve(bridge: FakeBridge, byHost: Record<string, Catalogue>, failing: Record<string, string[]> = {}): void {
  const answer = (list: keyof Catalogue | 'moma', command: string) =>
    bridge.handlers.set(command, (args: any) => {
      const host = args.login.host as string;
      if ((failing[host] ?? []).includes(command)) throw `${command} failed on ${host}\u0000`;
      const c = byHost[host] ?? {};
      if (list === 'moma') return { linkAdjacencies: c.links ?? [], elements: c.elements ?? [] };
      return structuredClone(c[list] ?? []);
    });
  answer('owners', 'list_owners');
  answer('srs', 'list_srs');
  answer('classes', 'list_feature_tree');
  answer('colorMaps', 'list_colormaps');
  answer('colorScales', 'list_dynamic_colorscales');
  answer('moma', 'list_moma_tree');
  answer('queryFilters', 'list_query_filter_summaries');
}

/** A store with both servers chosen and loaded from the two catalogues. */
export async function loadedStore(source: Catalogue, destination: Catalogue, failing: Record<string, string[]> = {}) {
  const bridge = new FakeBridge();
  serve(bridge, { [SOURCE.host]: source, [DESTINATION.host]: destination }, failing);
  let clock = 1;
  const { store, services } = createAppStore(bridge, {
    now: () => clock++,
    preloadedState: { serverList: [SOURCE, DESTINATION] } as any,
  });
  await store.dispatch(chooseServer('source', SOURCE.id));
  await store.dispatch(chooseServer('destination', DESTINATION.id));
  await settle();
  return { store, bridge, services };
}
