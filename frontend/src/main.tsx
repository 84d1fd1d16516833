// The entry script stays small: it starts the editor's requests first, then
// loads the application, which finds the answers on their way.
import { prefetchEditor } from './api/prefetch';
import { routeOf } from './ui/routes';

const route = routeOf(location.hash);
if (route.page === 'editor') prefetchEditor(route.workflowId);
void import('./boot');
